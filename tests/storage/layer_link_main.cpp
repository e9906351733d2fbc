// layer_link_main.cpp - the program each storage sub-library is linked into
// whole, alone with the sub-libraries below it: a call that reaches up
// leaves a symbol undefined and fails the build.
int main() { return 0; }
