// Placeholder so the library links before the reporter base lands.
