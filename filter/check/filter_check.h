#pragma once

// trov_filter --check OUTDIR PREFIX [--vtk FILE.vtm [--step N]]
// Reads an output folder written in any file_type and checks it against its
// index file; prints a summary table. Exit status 0 when it is consistent, 1
// with the first inconsistencies otherwise, 255 for a wrong command line.
bool is_check_command(int argc, char** argv);
int run_check(int argc, char** argv);
