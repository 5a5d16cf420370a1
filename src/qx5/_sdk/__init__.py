"""The compiled reader of the qx5 package (module ``latest``)."""
