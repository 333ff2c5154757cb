/*
 * Hands the process arguments to main_entry and returns its status.
 */
#include "vantrel_subtitles/app.h"

int main(int argc, char** argv) { return vantrel_subtitles::main_entry(argc, argv); }
