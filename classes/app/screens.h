// Tells navigation how each screen is made.
#pragma once

// Registers every screen under its tag; the application calls it before the first screen.
void registerScreens();
