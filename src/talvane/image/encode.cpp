// Keeps the target buildable until its first source file lands; removed then.
