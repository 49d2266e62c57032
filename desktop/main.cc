/*
 * Passes the command line to Run, whose result becomes the exit status.
 */
#include "desktop/shell/app.h"

int main(int argc, char** argv) { return ostrel::desktop::Run(argc, argv); }
