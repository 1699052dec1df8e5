/*
 * Ties each target's name to its entry function; the count comes from the array, so it follows
 * added rows.
 */
#include "fuzz/targets.h"

const FuzzTarget fuzz_targets[] = {
    {"requests", FuzzRequests},     {"load", FuzzLoad},
    {"slavelines", FuzzSlaveLines}, {"strings", FuzzStrings},
    {"answers", FuzzClientAnswers}, {"inifile", FuzzIniFile},
    {"dbfile", FuzzDbFile},         {"journal", FuzzJournal},
};
const unsigned fuzz_target_count = sizeof fuzz_targets / sizeof fuzz_targets[0];
