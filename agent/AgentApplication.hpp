#pragma once

// The interactive application: the window on the person's desktop, the sharing flow behind
// it, and the X11 desktop it shares. Runs until the window closes; returns the exit status.
int runAgentApplication(int argc, char** argv);
