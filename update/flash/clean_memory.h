#pragma once

// Drops the page cache and syncs, between the steps of a run that move a
// partition's worth of bytes; 0 or -1.
int clean_memory();
