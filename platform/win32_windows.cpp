// On Windows the framework calls the system itself; nothing to define here.
