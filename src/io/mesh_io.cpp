// Format dispatch, MeshIoError and the file readers and writers: filled by the file layer.
