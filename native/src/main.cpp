#include "app/lib.h"

int main() { dorima::run(); }
