// Filled by its track.
