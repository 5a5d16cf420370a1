#include "tov/legacy/schemas/LegacyRecordSchemas.h"

namespace TovLegacy {

// Runs once, inside the thread-safe initialisation of a function-local static:
// at load (the variant module's static initialiser calls it) and never again.
// A refused registration prints the registry's message and the sequence goes
// on; with these definitions none is refused.
int CZxVariant::RegisterRuntypes() {
    static const int registrations = [] {
        int count = 0;
        for (const LegacySchemas::SZxRegistrationRun& run : LegacySchemas::kRegistrationRuns) {
            for (size_t i = run.first; i < run.end; ++i) {
                const LegacySchemas::SZxRecordSchema& record = LegacySchemas::kRecords[i];
                RegisterRunTypeMembers(record.name, record.members);
                ++count;
            }
        }
        return count;
    }();
    return registrations;
}

}  // namespace TovLegacy
