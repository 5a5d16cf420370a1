// The Qx5 fixture writer lives with the Qx5 suite; this suite compiles the
// same source so both suites write their files the same way.
#include "qx5/Qx5Fixture.cpp"
