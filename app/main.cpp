// The quorvantis executable. `-v` / `--version` (any case, anywhere among the
// arguments) prints the product version and touches nothing else. Otherwise the
// launcher takes the single-instance lock, prepares the data root and its
// first-run files, and the main window is built and run.
#include "shell/app.h"
#include "shell/launcher.h"

int main(int argc, char** argv) { return qv::shell::run_launcher(argc, argv, qv::shell::run_app); }
