#pragma once

// Registers the web shell's compiled-in resources (overlay images, keyboard style sheet).
// Safe to call more than once; the window and the keyboard call it themselves.
void InitWebResources();
