/*
 * Program entry point, which only calls nimbrel::run and then returns zero.
 */
#include "shell/run.h"

int main() { nimbrel::run(); }
