#ifndef UPGRADE_SETTINGS_H
#define UPGRADE_SETTINGS_H

// The conversion proper: the old file in `sections` (upgrade/upgrade.h)
// written into the registry as the new web server's settings.
//
// "[general]" gives "conf!web!user" and "conf!web!group" and the ports of
// all servers. Every section whose name begins with "server" becomes the
// virtual server "conf!web!servers!<rest of the name>": a copy of the
// skeleton "conf!web!skel" that then receives the converted settings and
// the aliases and access rules of its db file (upgrade/dbfile.h). Sections
// are taken in the order of the table, not of the file.
//
// Progress goes to standard output, warnings to standard error. Without a
// "[general]" section the run stops ("no [general] section"); a server
// branch refused for the password stops it too, any other refusal skips the
// server.

// Converts everything in `sections`; leaves regbase at the last server's
// prefix. Requires: ReadFile has run.
void WriteSettings();

#endif
