/*
 * Hands the command line to runApp with the factory for the Linux media services.
 */
#include "app/process.h"

int main(int argc, char** argv)
{
    return tambrel::runApp(argc, argv, [] { return tambrel::linuxMediaServices(); });
}
