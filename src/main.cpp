#include "shell/run.h"

int main() { return nimbrel::run(); }
