/*
 * Hands the arguments to release_signer::run and returns its exit code.
 */
#include "release_signer/release_signer.hpp"

int main(int argc, char** argv)
{
    return release_signer::run(argc, argv);
}
