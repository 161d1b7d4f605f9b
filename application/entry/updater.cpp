/*
 * Hands the command line to updaterMain and exits with its result.
 */
#include "startup/UpdaterEntry.h"

int main(int argc, char** argv) {
    return updaterMain(argc, argv);
}
