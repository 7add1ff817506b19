// The command runner: every shell action of the application goes through here
// as an argument vector (never a shell string). On a development machine it
// does not touch the host: it records each command in <root>/var/log/commands.log
// (one JSON array of the arguments per line) and emulates the few commands
// whose effect the system reads back (fw_printenv, fw_setenv, sync). Tests that
// run in their own network namespace may let it execute commands for real
// (execute mode); even then killall reaches only processes the runner started
// (each command it runs carries its mark in the environment, inherited by what
// the command leaves running), and hostname runs only inside a UTS namespace the
// runner made for itself (recorded only where it could not make one).
#pragma once
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

using CmdArgs = std::vector<std::string>;

// Runs argv; returns the command's exit status (0 success), -1 when it could not
// run. Standard output is stored in *out when out is not null.
int CMD_Run(const CmdArgs &argv, std::string *out = nullptr);
inline int CMD_Run(std::initializer_list<std::string> argv, std::string *out = nullptr)
{
    return CMD_Run(CmdArgs(argv), out);
}

// Execute commands for real (except the emulated ones). Also on when the
// environment has IPCAM_CMD_EXEC=1 (taken before main). Switching it on while
// the process has one thread gives the runner its own UTS namespace.
void CMD_SetExecute(bool on);
bool CMD_Execute();

// Emulations: a handler for a program name (the first argument, without its
// folders). Returns the exit status and may fill out.
using CmdHandler = std::function<int(const CmdArgs &argv, std::string *out)>;
void CMD_SetEmulation(const std::string &program, CmdHandler handler);
void CMD_ClearEmulation(const std::string &program);

// The record of commands, as written to the log ("[\"a\",\"b c\"]").
std::string CMD_Format(const CmdArgs &argv);
// Parses one line written by CMD_Format back into its arguments; false when malformed.
bool CMD_Parse(const std::string &line, CmdArgs &argv);
const char *CMD_LogPath(); // device path of the log

// The boot environment (fw_printenv/fw_setenv) kept in <root>/boot/env as NAME=value lines.
bool BENV_Get(const std::string &name, std::string &value);
int BENV_Set(const std::string &name, const std::string &value); // empty value deletes
