/*
 * Hands over to run_program, passing no camera opener of its own.
 */
#include "app/startup.h"

int main(int argc, char** argv) { kw::run_program(argc, argv, {}); }
