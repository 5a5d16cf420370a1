"""Read Qx5 microscopy acquisitions: ``qx5._sdk.latest.QX5Reader``."""
