// libFuzzer target: any bytes as the UTF-8 XML form of a variant. A crash,
// sanitizer report or hang is a finding; so is a loaded variant whose saved
// form (either width) does not load again, since everything a load builds must
// be writable and readable. -9 is the expected outcome for malformed input
// (run with -close_fd_mask=1 to keep the printed messages out of the log).

#include <climits>
#include <cstddef>
#include <cstdint>

#include "tov/legacy/CZxSerializerXMLString.h"
#include "tov/legacy/CZxVariant.h"

using namespace TovLegacy;

namespace {

CZxVariant parameter(void* pointer, const wchar_t* name) {
    CZxVariant parameters(CZxListVariant(), L"parameters");
    parameters.Append(CZxVariant(pointer, name));
    return parameters;
}

void reloadSaved(const CZxVariant& loaded) {
    CZxSerializerXMLString serializer;
    CZxStringA narrow;
    CZxVariant narrowParameters = parameter(&narrow, L"stringUTF8");
    CZxVariant again;
    if (serializer.Save(narrowParameters, loaded) != 0 || serializer.Load(again, narrowParameters) != 0) {
        __builtin_trap();
    }
    CZxStringW wide;
    CZxVariant wideParameters = parameter(&wide, L"string");
    if (serializer.Save(wideParameters, loaded) != 0 || serializer.Load(again, wideParameters) != 0) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT_MAX) return 0;
    CZxVariant target;
    const int result = CZxSerializerXMLString::VariantFromXML_UTF8(
        target, reinterpret_cast<const char*>(data), static_cast<unsigned int>(size));
    if (result == 0) reloadSaved(target);
    return 0;
}
