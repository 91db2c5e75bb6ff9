// The program that carries the test framework's precompiled header
// (inst_test_pch); every test reuses the header, and main() is the framework's.
