// The add-in module. Its worksheet functions live beside this file; the
// framework's entry points come with xll/.
