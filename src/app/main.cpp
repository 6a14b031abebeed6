// tervanel-osmeki: the application process.
#include "app/desktop_app.h"

int main(int argc, char** argv) { return qv::desktop_main(argc, argv, {}); }
