/*
 * Process entry point: app::Main's result becomes the exit code.
 */
#include "app/roles.h"

int main(int argc, char** argv) { return app::Main(argc, argv); }
