/*
 * Passes the command line to runVantorel and returns its exit code.
 */
#include "Vantorel/VantorelApp.h"

int main(int argc, char** argv) { return vantorel::runVantorel(argc, argv); }
