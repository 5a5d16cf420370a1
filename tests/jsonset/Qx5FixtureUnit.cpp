// The Qx5 fixture writer lives with the Qx5 suite; this suite compiles the
// same source so that the facade reads the files every suite writes.
#include "qx5/Qx5Fixture.cpp"
