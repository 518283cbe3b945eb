/*
 * Creates the application object and returns InitInstance's result as the process exit code.
 */
#include "ZRKQuilletApp.h"

int main(int argc, char** argv) {
    CZRKQuilletApp theApp;
    return theApp.InitInstance(argc, argv);
}
