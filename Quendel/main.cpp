/*
 * Starts the program and enters Qt's event loop, or returns the program's exit code when start()
 * fails.
 */
#include "ApplicationMain.h"

#include "platform/core/ProcessMemory.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    platform::core::setUpProcessMemory();
    QApplication app(argc, argv);
    // Declared after app, so it is destroyed first, while the QApplication still exists.
    ApplicationMain program;
    if (!program.start())
        return program.exitCode();
    return app.exec();
}
