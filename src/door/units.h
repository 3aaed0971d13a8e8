// The start of every unit of the program, in the order the units are linked.
#pragma once

void StartUnits();
