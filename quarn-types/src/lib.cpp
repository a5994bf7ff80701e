// The value model: see quarn_types/*.hpp.
