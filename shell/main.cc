/*
 * Hands the process arguments to start_app and returns its result as exit status.
 */
#include "app.h"

int main(int argc, char** argv) { return start_app(argc, argv); }
