"""The main job on a sample mesh: one file-to-file proxy run with the default options, writing the
proxy next to the input (as GLB and as a USD crate file), and each run's result dictionary."""
import pathlib
import pprint
import sys

import corvane


def main(path):
    source = pathlib.Path(path)
    outputs = [source.with_name(source.stem + "_proxy" + ext) for ext in (".glb", ".usdc")]
    for out in outputs:
        result = corvane.proxy_from_path(str(source), str(out))
        pprint.pprint(result, sort_dicts=False)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/data/messy_sample.obj")
