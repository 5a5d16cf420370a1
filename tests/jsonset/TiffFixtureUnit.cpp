// The TIFF fixture writer lives with the TIFF suite; this suite compiles the
// same source for files the library itself does not write.
#include "tiff/TiffFixture.cpp"
