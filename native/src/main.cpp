/*
 * Runs the diagnostics when `--doctor` is the sole argument, otherwise the application.
 */
#include "app/doctor.h"
#include "app/lib.h"

#include <string_view>

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--doctor") return dorima::doctor::run();
    dorima::run();
}
