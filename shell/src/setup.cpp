/*
 * Gives the fixed name of a facility; a value that matches no case, such as one cast from an
 * integer, becomes "unknown".
 */
#include <shell/setup.h>

namespace shell {

const char* facility_name(Facility facility) {
    switch (facility) {
    case Facility::SingleInstance: return "single-instance";
    case Facility::DeepLink: return "deep-link";
    case Facility::Opener: return "opener";
    case Facility::Updater: return "updater";
    case Facility::Process: return "process";
    case Facility::GlobalShortcut: return "global-shortcut";
    }
    return "unknown";
}

} // namespace shell
