// Precompiled header carrier for the tests.
