/*
 * Entry point of the launcher executable: bootstrapMain's result becomes the exit status.
 */
#include "main.h"

int main(int argc, char** argv) {
    return bootstrapMain(argc, argv);
}
