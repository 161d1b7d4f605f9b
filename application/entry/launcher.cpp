/*
 * Hands the command line to bootstrapMain and exits with its result.
 */
#include "startup/LauncherEntry.h"

int main(int argc, char** argv) {
    return bootstrapMain(argc, argv);
}
