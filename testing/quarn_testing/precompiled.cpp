// Compiles the tests' precompiled header (testing/quarn_testing/precompiled.hpp) once.
