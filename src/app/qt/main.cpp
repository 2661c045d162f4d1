#include "app/Launch.h"

int main() { return quorvel::runLaunch(); }
