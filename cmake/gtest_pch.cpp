// Builds the precompiled GoogleTest header every test program reuses.
