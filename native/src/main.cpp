#include "lib.h"

int main() { dorima::run(); }
