// The program's entry in every role: start-up, dispatch, exit sequence.
#pragma once

int main_run(int argc, char** argv);

// The window; returns 0 once it has closed.
int gui_main(int argc, char** argv);
