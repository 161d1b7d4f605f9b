#pragma once

// The updater executable (zorvane-updater): the update-only flow (commonMain) with a progress
// window (ui/WindowFactory.h). The launcher executable runs it and relaunches afterwards.
int updaterMain(int argc, char** argv);
