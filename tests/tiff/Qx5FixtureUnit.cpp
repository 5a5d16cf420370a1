// The Qx5 fixture writer lives with the Qx5 suite; this suite compiles the
// same source for the Qx5 twins of its TIFF fixtures.
#include "qx5/Qx5Fixture.cpp"
