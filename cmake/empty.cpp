// An empty folder still makes an object library.
