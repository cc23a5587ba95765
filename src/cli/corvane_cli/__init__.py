"""The `corvane` command line: single proxies, inspection and resumable batch runs."""
__version__ = "0.2.4"
