#pragma once
// CZRKQuilletApp: the program's application object. It makes sure one instance runs, sets the
// process up for the print service, and runs the main dialog; when the main dialog ends, the
// program ends. It takes no command-line arguments.

class CZRKQuilletApp {
public:
    CZRKQuilletApp() = default;

    // The whole life of the program; the process's exit code (0, also for a second instance
    // that ends at once).
    int InitInstance(int argc, char** argv);
};
