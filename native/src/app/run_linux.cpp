/*
 * Runs the application on GTK and exits with its result.
 */
#include "app/lib.h"

#include <cstdlib>

namespace dorima {

void run() {
    auto backend = shell::make_gtk_backend();
    std::exit(run_with(linux_platform(), *backend, startup_steps()));
}

} // namespace dorima
