#ifndef CLIENT_PASSWORD_H
#define CLIENT_PASSWORD_H

#include <string>

// How the registry's command-line programs (regctl, n1upgrade) read a
// password: from the first line of a file, or from the terminal without
// echo; never from the command line or the environment, where other users
// of the machine could see it. Nothing is printed here but the prompt, on
// the terminal itself: the program says what went wrong.

// The first line of the file at path, without its line end ("\n", or
// "\r\n"). True on success; false with errno set when the file cannot be
// opened or read.
bool ReadPasswordFile(const char* path, std::string& password);

// Writes the prompt to the controlling terminal, reads one line from it with
// echo off and puts the echo back. False when there is no terminal to ask
// (a program under a service manager, say) or the read failed.
bool AskTerminal(const char* prompt, std::string& answer);

#endif
